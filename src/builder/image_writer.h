// The last stage of a create run: the picture written into its file, with
// progress, the break and the closing lines.
#pragma once

#include <cstdint>

#include "builder/graph_picture.h"
#include "builder/packet_writer.h"

namespace quarvel {

// The staging of the image's bytes. Rows are mostly copied or follow the
// runs, so the drawing keeps pace with the system's taking of the bytes;
// hand-overs of 512 KB let the two overlap best, and with three slots the
// drawing seldom waits (docs/performance.md has the measurements). Where
// the process may use a second processor, a TGA's hand-overs after the
// first 2 MB are written by the output thread; a smaller image is done
// before a thread would pay for itself. A PNG's bands use that processor
// themselves.
inline constexpr HandOverPlan kImagePlan{512 * 1024, 3};
inline constexpr std::uint64_t kInlineBeforeThread = 2 * 1024 * 1024;

// The last stage of a create run; returns the exit status. A break seen at the
// top of a row deletes the half-written image and returns 0.
int WriteGraphImage(const char* outputPath, const GraphPicture& picture);

}  // namespace quarvel
