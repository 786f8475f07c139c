// The platform layer on Windows. Paths travel through the program as UTF-8
// and become UTF-16 only here, so every file name can be opened and printed.
// Files are opened in binary mode: the images and the extracted text are the
// same bytes as on every other platform. Console text ends its lines in CR LF
// as Windows users expect.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common.h"

// The C runtime's wide argument vector, filled from the command line by the
// runtime's own parser (msvcrt has it; mingw-w64 provides it over the UCRT).
struct StartupInfo {
  int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                                      int expandWildcards, StartupInfo* startup);

namespace quarvel {

volatile std::sig_atomic_t BreakRequested = 0;

const std::string_view kPathSeparators = "/\\:";

namespace {

std::wstring Wide(const char* utf8) {
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), size);
  wide.resize(static_cast<std::size_t>(size) - 1);
  return wide;
}

// The name the system is given for a path. Beyond MAX_PATH the plain form
// fails unless the system was set up for long paths, so a long path goes in
// the \\?\ form, which takes the path as it is: it is made absolute and
// normalised first (separators, "." and ".."). Shorter paths stay as they are,
// reserved device names included.
std::wstring SystemPath(const char* utf8) {
  std::wstring wide = Wide(utf8);
  // The limit for a directory is MAX_PATH less room for an 8.3 file name.
  constexpr std::size_t kShortLimit = MAX_PATH - 12;
  if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0 || wide.compare(0, 4, L"\\\\.\\") == 0) {
    return wide;
  }
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD size = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (size == 0 || size >= needed) return wide;
  full.resize(size);
  if (full.size() < kShortLimit) return wide;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string Utf8(const wchar_t* wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(size) - 1);
  return utf8;
}

// Console text in pieces that fit on the stack: a message longer than a
// piece is written in several, split only between whole characters.
constexpr std::size_t kPieceBytes = 1024;

// The length of the longest start of text, at most limit bytes, that does not
// end inside a UTF-8 sequence.
std::size_t WholeCharacters(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end > 0 ? end : limit;
}

// LF becomes CR LF; out must hold twice the text.
std::size_t WithCrLf(std::string_view text, char* out) {
  std::size_t used = 0;
  for (const char c : text) {
    if (c == '\n') out[used++] = '\r';
    out[used++] = c;
  }
  return used;
}

// The console control events run the handler on a thread of their own, while
// the program's one thread goes on; all the handler does is raise the flag.
volatile LONG handlerInstalled = 0;
volatile LONG ignoringBreaks = 0;

BOOL WINAPI BreakHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (ignoringBreaks == 0) BreakRequested = 1;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this handler returns; waiting here
    // gives the program's thread the time (up to the system's limit) to
    // delete the half-written image and return.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

// --- Process start.

bool PrepareProcess() {
  // A standard descriptor without a handle behind it is opened onto NUL, so
  // that no file the program creates can take its place.
  for (int fd = 0; fd <= 2; ++fd) {
    const intptr_t handle = ::_get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    const int nul = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (nul < 0) return false;
    if (nul != fd) {
      const bool moved = ::_dup2(nul, fd) == 0;
      ::_close(nul);
      if (!moved) return false;
    }
  }
  return true;
}

const char* const* ProgramArguments(int* argc, char** argv) {
  // The narrow arguments are in the ANSI code page, which cannot hold every
  // file name. The C runtime splits the same command line into wide
  // arguments by the same rules; nothing else parses it.
  static std::vector<std::string> texts;
  static std::vector<const char*> pointers;
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup{};
  if (::__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || wide == nullptr) return argv;
  texts.clear();
  for (int i = 0; i < count; ++i) texts.push_back(Utf8(wide[i]));
  pointers.clear();
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  pointers.push_back(nullptr);
  *argc = count;
  return pointers.data();
}

// --- Console text.

void WriteConsoleText(std::string_view text) {
  const HANDLE out = reinterpret_cast<HANDLE>(::_get_osfhandle(1));
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return;
  // The console decodes the bytes it is given by its code page, one write at
  // a time; given UTF-16 it shows every character whatever that page is.
  DWORD mode;
  const bool console = ::GetFileType(out) == FILE_TYPE_CHAR && ::GetConsoleMode(out, &mode);
  char bytes[2 * kPieceBytes];
  wchar_t wide[2 * kPieceBytes];
  while (!text.empty()) {
    const std::size_t take = WholeCharacters(text, kPieceBytes);
    const std::size_t size = WithCrLf(text.substr(0, take), bytes);
    text.remove_prefix(take);
    if (console) {
      const int units = ::MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), wide,
                                              static_cast<int>(sizeof wide / sizeof wide[0]));
      DWORD done = 0;
      for (int start = 0; start < units; start += static_cast<int>(done)) {
        if (!::WriteConsoleW(out, wide + start, static_cast<DWORD>(units - start), &done, nullptr) ||
            done == 0) {
          return;
        }
      }
    } else {
      DWORD done = 0;
      for (std::size_t start = 0; start < size; start += done) {
        if (!::WriteFile(out, bytes + start, static_cast<DWORD>(size - start), &done, nullptr) ||
            done == 0) {
          return;
        }
      }
    }
  }
}

// --- Processors.

unsigned UsableProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

void KeepOffThisProcessor(std::thread&) {}
void LetRunAnywhere(std::thread&) {}

// --- Paths.

bool PathExists(const char* path) {
  const std::wstring wide = Wide(path);
  if (wide.empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // As on POSIX, "name/" exists only when name is a directory.
  const wchar_t last = wide.back();
  if ((last == L'/' || last == L'\\') && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  return true;
}

// The attributes of a symbolic link are its own: one that leads nowhere
// exists to PathExists already.
bool NameTaken(const char* path) { return PathExists(path); }

// --- The break key.

void InstallBreakHandler() {
  if (handlerInstalled != 0) return;
  if (::SetConsoleCtrlHandler(BreakHandler, TRUE)) handlerInstalled = 1;
}

void IgnoreBreakEvents() { ignoringBreaks = 1; }

void RemoveBreakHandler() {
  if (handlerInstalled == 0) return;
  ::SetConsoleCtrlHandler(BreakHandler, FALSE);
  handlerInstalled = 0;
  ignoringBreaks = 0;
}

// --- Files.

void UniqueFd::Reset() {
  if (fd_ >= 0) ::_close(Release());
}

bool CloseCopy(int fd) {
  const int copy = ::_dup(fd);
  return copy >= 0 && ::_close(copy) == 0;
}

// --- Files that are given their name only when they are whole.

namespace {

// Marks an open file for deletion through its handle (which must have been
// opened with DELETE access). POSIX semantics take the name away at once,
// even while others still have the file open; systems before Windows 10
// 1607 know only the plain disposition, which takes it at the last close.
bool MarkForDeletion(HANDLE file) {
  // FileDispositionInfoEx, which mingw-w64 declares only for a build that
  // requires Windows 10 1607 or later; older systems refuse the class.
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  FILE_DISPOSITION_INFO_EX posix{};
  posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
  if (::SetFileInformationByHandle(file, kDispositionInfoEx, &posix, sizeof posix)) return true;
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &plain, sizeof plain) != 0;
}

// The plain disposition, which can be taken back: the file goes when its
// last handle is closed, also the ones the system closes for a process
// that is terminated.
bool SetDeleteOnClose(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &plain, sizeof plain) != 0;
}

HANDLE HandleOf(const UniqueFd& file) {
  return file.valid() ? reinterpret_cast<HANDLE>(::_get_osfhandle(file.get())) : INVALID_HANDLE_VALUE;
}

// Renames an open file through its handle, never replacing what is at the
// target: kExists when something is there.
PublishResult RenameNoReplace(HANDLE file, const char* path) {
  const std::wstring target = SystemPath(path);
  if (target.empty()) return PublishResult::kFailed;
  wchar_t full[32768];
  const DWORD length = ::GetFullPathNameW(target.c_str(), sizeof full / sizeof full[0], full, nullptr);
  if (length == 0 || length >= sizeof full / sizeof full[0]) return PublishResult::kFailed;
  // FILE_RENAME_INFO ends in the name, of any length.
  const std::size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (length + 1) * sizeof(wchar_t);
  std::vector<unsigned char> block(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  std::memcpy(rename->FileName, full, (length + 1) * sizeof(wchar_t));
  if (::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(bytes))) {
    return PublishResult::kPublished;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? PublishResult::kExists
                                                                       : PublishResult::kFailed;
}

}  // namespace

// DELETE access lets a file be deleted and renamed through this handle, and
// while this handle holds it, whoever else opens the file must share
// deletion or is refused: nothing can keep a discarded file alive. Others
// may read it meanwhile, as a viewer or a virus scanner does, not write.
CreateResult CreateNewFile(const char* path, UniqueFd* out) {
  const std::wstring name = SystemPath(path);
  if (name.empty()) return CreateResult::kFailed;
  const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateResult::kExists
                                                                         : CreateResult::kFailed;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
  if (fd < 0) {
    MarkForDeletion(file);
    ::CloseHandle(file);
    return CreateResult::kFailed;
  }
  *out = UniqueFd(fd);
  return CreateResult::kCreated;
}

CreateResult CreatePendingFile(const char* path, PendingFile* out) {
  const std::size_t length = std::strlen(path);
  if (length == 0 || path[length - 1] == '/' || path[length - 1] == '\\') return CreateResult::kFailed;
  out->open_ = false;
  out->name_.clear();
  unsigned attempt = 0;
  CreateResult created = CreateUnderHiddenName(path, &attempt, &out->name_, &out->file_);
  if (created == CreateResult::kCreated) {
    out->kind_ = PendingFile::Kind::kHidden;
    // Marked at once, so that however the process ends before the file is
    // published, the system removes it (and nobody else can open it).
    SetDeleteOnClose(HandleOf(out->file_), true);
  } else {
    out->name_ = path;
    created = CreateNewFile(path, &out->file_);
    if (created != CreateResult::kCreated) return created;
    out->kind_ = PendingFile::Kind::kFinal;
  }
  out->open_ = true;
  return CreateResult::kCreated;
}

PublishResult PublishPendingFile(PendingFile* file, const char* path) {
  if (file->kind_ == PendingFile::Kind::kHidden) {
    const HANDLE handle = HandleOf(file->file_);
    // A file that is to be deleted may refuse a new name.
    SetDeleteOnClose(handle, false);
    const PublishResult renamed = RenameNoReplace(handle, path);
    if (renamed != PublishResult::kPublished) {
      SetDeleteOnClose(handle, true);
      return renamed;
    }
  }
  file->MarkPublished();
  return PublishResult::kPublished;
}

bool DiscardPendingFile(PendingFile* file) {
  file->open_ = false;
  const HANDLE handle = HandleOf(file->file_);
  const bool marked = handle != INVALID_HANDLE_VALUE && MarkForDeletion(handle);
  file->file_.Reset();
  // A file that could not be marked is deleted by its name, as elsewhere.
  if (!marked && !file->name_.empty()) {
    const std::wstring name = SystemPath(file->name_.c_str());
    if (name.empty() || !::DeleteFileW(name.c_str())) return false;
  }
  file->name_.clear();
  return true;
}

// A hidden file is marked for deletion from its start: whatever ends its
// run, the system removes it, and nothing is left for a later run to find.
void SweepLeftFiles(const char*, const PendingFile&, LeftFileReport) {}

// --- Reading and writing files.

bool OpenForReading(const char* path, UniqueFd* out) {
  const std::wstring name = SystemPath(path);
  if (name.empty()) return false;
  const int fd = ::_wopen(name.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return false;
  UniqueFd owned(fd);
  struct _stat64 attributes;
  if (::_fstat64(fd, &attributes) != 0 || (attributes.st_mode & _S_IFDIR) != 0) return false;
  *out = std::move(owned);
  return true;
}

std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size) {
  const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  return ::_read(fd, buffer, chunk);
}

std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size) {
  const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  return ::_write(fd, data, chunk);
}

}  // namespace quarvel
