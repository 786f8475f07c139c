// A slow, literal image encoder kept as an oracle for the fast writer: it
// visits every pixel in turn, keeps the value-stream cursor and the packer
// state exactly as the writer's design describes them, and shares no code
// with RowEncoder or PacketPacker.
#pragma once

#include <cstdint>
#include <vector>

#include "builder/image_writer.h"

namespace quarvel_test {

// The complete image file (18-byte header and every packet) for the picture.
// The picture's series are only read; the switch from series 1 to series 2
// happens on a private copy.
std::vector<std::uint8_t> ReferenceImage(const quarvel::GraphPicture& picture);

}  // namespace quarvel_test
