"""The program's PPM and RGBE files decoded, for the checks that compare them with what other
programs read (tools/ci/check_imagemagick.sh, tools/ci/check_outputs.sh)."""


def ppm_pixels(data):
    """(width, height, pixel bytes) of a binary PPM: "P6", comments, width, height, 255."""
    fields, position = [], 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position) + 1
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    position += 1  # the single whitespace after the maximum value
    width, height, maximum = int(fields[1]), int(fields[2]), int(fields[3])
    pixels = data[position:]
    assert fields[0] == b"P6" and maximum == 255 and len(pixels) == 3 * width * height
    return width, height, pixels


def rgbe_records(data):
    """(width, height, records) of a flat Radiance RGBE file; each record is four bytes:
    red, green and blue mantissas and the shared exponent, top row first."""
    header_end = data.index(b"\n\n") + 2
    line_end = data.index(b"\n", header_end)
    y_sign, height, x_sign, width = data[header_end:line_end].split()
    assert (y_sign, x_sign) == (b"-Y", b"+X")
    width, height = int(width), int(height)
    records = data[line_end + 1:]
    assert len(records) == 4 * width * height
    return width, height, [records[i:i + 4] for i in range(0, len(records), 4)]
