// Colour textures for the importer: a material's base-colour (or diffuse) texture, read from
// the scene's embedded textures or from a file beside the mesh, and its mean over a triangle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <assimp/material.h>
#include <assimp/scene.h>

#include "core/vector3f.h"

struct ImportTexture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> texels;  // RGB, sRGB-encoded, top row first
  aiTextureMapMode wrapU = aiTextureMapMode_Wrap;
  aiTextureMapMode wrapV = aiTextureMapMode_Wrap;
  unsigned channel = 0;  // the mesh's texture coordinate set that the material uses
  std::string source;    // the file it was read from; empty for one embedded in the mesh
};

// The image file a mesh at meshPath means by name, or empty when there is none. Exporters write
// paths of the machine they ran on, so after the name as written (absolute) and relative to the
// mesh come its file name alone beside the mesh (`D:\maps\tex.png`), then both of these again
// with the case of the letters ignored. An MD2 file names a placeholder skin: when that is not
// found, the one image beside it whose name begins with the mesh's (`faerie2.bmp` for
// `faerie.md2`), else the only image beside it. note says which file was taken when it was not
// the one named (empty otherwise).
std::string ImportTextureFind(const std::string& name, const std::string& meshPath,
                              std::string& note);

// Loads the material's base-colour texture, else its diffuse one. False when it has neither, or
// when the image cannot be read: then warning says why (empty when there was no texture). note
// is as ImportTextureFind's.
bool ImportTextureLoad(const aiScene& scene, const aiMaterial& material,
                       const std::string& meshPath, ImportTexture& texture, std::string& warning,
                       std::string& note);

// The texels the triangle with these texture coordinates covers (0 for coordinates that are
// not numbers).
double ImportTextureTexels(const ImportTexture& texture, const aiVector3D& a, const aiVector3D& b,
                           const aiVector3D& c);

// The samples ImportTextureMean takes of the triangle with these texture coordinates.
int ImportTextureSamples(const ImportTexture& texture, const aiVector3D& a, const aiVector3D& b,
                         const aiVector3D& c);

// The mean linear colour of the texture over the triangle with these texture coordinates
// (Assimp's, v upward): the mean of samples at the centres of a regular subdivision of the
// triangle into n × n equal parts, n growing with the texels the triangle covers, each sample
// the nearest texel decoded from sRGB.
Vector3f ImportTextureMean(const ImportTexture& texture, const aiVector3D& a, const aiVector3D& b,
                           const aiVector3D& c);
