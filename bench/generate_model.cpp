// Writes a model of about N triangles to standard output, the same triangles every run.
//   generate_model N [soup|sphere] > model.txt
// The camera looks at the geometry (inside [-1, 1]^3) from outside it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/model_format.h"
#include "triangle_soup.h"

namespace {

// Nine significant digits give every float back exactly when read at single precision.
void printVector(Vector3f v) { std::printf("(%.9g %.9g %.9g)", v.x, v.y, v.z); }

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount < 2) {
    std::fprintf(stderr, "usage: generate_model N [soup|sphere] > model.txt\n");
    return 2;
  }
  const int count = std::atoi(arguments[1]);
  const bool isSphere = argumentCount > 2 && std::strcmp(arguments[2], "sphere") == 0;
  const std::vector<Triangle> triangles =
      BenchTriangles(isSphere ? BenchShape::SPHERE : BenchShape::SOUP, count);

  std::printf("%s\n\n8\n\n320 240\n(0.5 0.75 -3.5) (0 0 1) 45\n\n(1 1 1) (0.5 0.5 0.5)\n\n", MODEL_FORMAT_ID);
  for (const Triangle& triangle : triangles) {
    for (const Vector3f& vertex : triangle.vertices) {
      printVector(vertex);
      std::printf(" ");
    }
    printVector(triangle.reflectivity);
    std::printf(" ");
    printVector(triangle.emitivity);
    std::printf("\n");
  }
  return std::ferror(stdout) ? 1 : 0;
}
