#include "output/output_file.h"

#include "output/messages.h"

namespace quarvel {

namespace {

void ReportLeftFile(std::string_view folder, std::string_view name, bool removed) {
  if (removed) {
    PrintRemovedLeftFile(folder, name);
  } else {
    PrintCannotDelete(folder, name);
  }
}

}  // namespace

bool OutputFile::Create() {
  if (!NameTaken(path_)) {
    switch (CreatePendingFile(path_, &file_)) {
      case CreateResult::kCreated:
        SweepLeftFiles(path_, file_, ReportLeftFile);
        return true;
      case CreateResult::kFailed:
        PrintCannotOpenOutput(path_);
        return false;
      case CreateResult::kExists:
        break;
    }
  }
  PrintOutputExists(path_);
  return false;
}

bool OutputFile::Publish() {
  // A full network disk may only show when the file is closed; the close of
  // a copy shows it while the file can still be given its name or removed.
  if (!CloseCopy(file_.fd())) {
    FailWrite();
    return false;
  }
  switch (PublishPendingFile(&file_, path_)) {
    case PublishResult::kPublished:
      return true;
    case PublishResult::kExists:
      PrintOutputExists(path_);
      Discard();
      return false;
    case PublishResult::kFailed:
      break;
  }
  FailWrite();
  return false;
}

int OutputFile::FailWrite() {
  PrintCannotWrite(path_, kind_ == OutputKind::kImage);
  if (kind_ == OutputKind::kText && PublishPendingFile(&file_, path_) == PublishResult::kPublished) return 1;
  Discard();
  return 1;
}

void OutputFile::Discard() {
  if (!DiscardPendingFile(&file_)) PrintCannotDelete(file_.name().c_str());
}

}  // namespace quarvel
