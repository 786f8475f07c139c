// The life of every file the program creates: the image of a create run and
// the text of /X. A file is written where no one can take it for the
// finished one, and gets its name only when it is whole, so that no ending
// of the process (a failed write, a break, a kill) leaves a partial file
// under the name the user gave. It never
// replaces anything: a name that is taken when the file is created, or when
// it is published, is refused.
#pragma once

#include "platform/platform.h"

namespace quarvel {

// The two kinds of output. They differ only in what a failed write leaves
// (OutputFile::FailWrite), and in how its message begins.
enum class OutputKind { kImage, kText };

class OutputFile {
 public:
  OutputFile(const char* path, OutputKind kind) : path_(path), kind_(kind) {}

  // Tests the path once more (the driver tested it before the run began),
  // a symbolic link that leads nowhere included, and creates the file out
  // of sight. False after printing why not:
  // "already exists" or "cannot open output file". Where the file has a
  // hidden name, the hidden files that killed runs left for the same name
  // are removed then, each one named.
  bool Create();

  int fd() const { return file_.fd(); }

  // After the last byte: makes sure that every byte has reached the file,
  // and gives it its name. False after printing why not: a failed write (as
  // FailWrite), or "already exists" when the name was taken meanwhile, and
  // then nothing of the file is left.
  bool Publish();

  // A write failed: prints so and returns the exit status, 1. An image goes:
  // a part of it would pass for a graph of part of the values. The text of
  // /X keeps the lines written so far, under its name.
  int FailWrite();

  // Removes the file for good (a break); a name of it that cannot be
  // removed is reported.
  void Discard();

 private:
  const char* path_;
  OutputKind kind_;
  PendingFile file_;
};

}  // namespace quarvel
