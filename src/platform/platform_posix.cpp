// The platform layer on POSIX systems (Linux, macOS, the BSDs).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(F_OFD_SETLK)
#include <sys/file.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cgroup_quota.h"
#include "platform/common.h"

namespace quarvel {

volatile std::sig_atomic_t BreakRequested = 0;

const std::string_view kPathSeparators = "/";

namespace {

// The break key, a request to end the process, and the loss of the terminal.
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kBreakSignalCount = sizeof(kBreakSignals) / sizeof(kBreakSignals[0]);

struct SavedAction {
  bool replaced = false;
  struct sigaction action;
};
SavedAction savedActions[kBreakSignalCount];

// Set by PrepareProcess: the program is the whole process, and ends soon
// after the handlers go.
bool processIsOurs = false;

extern "C" void BreakHandler(int) { BreakRequested = 1; }

void IgnoreSignal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

// --- Process start.

bool PrepareProcess() {
  // Any of 0, 1 and 2 that is closed would be the next descriptor handed out,
  // and the first file the program creates would take console text. Only a
  // closed one needs the null device: a system without one (a bare chroot or
  // container) runs the program as long as nothing is closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is handed out, and the ones below are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  // A closed pipe or a file-size limit must fail the write, so that it is
  // reported and no partial file is left behind by a killed process.
  IgnoreSignal(SIGPIPE);
  IgnoreSignal(SIGXFSZ);
  processIsOurs = true;
  return true;
}

const char* const* ProgramArguments(int*, char** argv) { return argv; }

// --- Console text.

void WriteConsoleText(std::string_view text) {
  // Standard output may be a pipe whose reader has gone, or a full disk:
  // what is not written is dropped, and the run goes on as it would.
  WriteAll(STDOUT_FILENO, text.data(), text.size());
}

// --- Processors.

namespace {

unsigned CountUsableProcessors() {
  long count = -1;
#if defined(__linux__)
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) count = CPU_COUNT(&allowed);
#endif
  if (count <= 0) count = ::sysconf(_SC_NPROCESSORS_ONLN);
  auto usable = static_cast<unsigned>(count > 0 ? count : 1);
#if defined(__linux__)
  const unsigned quota = CgroupProcessorQuota(SmallFileText("/proc/self/cgroup"), SmallFileText);
  if (quota != 0 && quota < usable) usable = quota;
#endif
  return usable;
}

}  // namespace

// Counted once: reading the cgroup's files takes 0.1 to 0.3 ms, and a PNG
// asks twice, the second time while its rows are being coded.
unsigned UsableProcessorCount() {
  static const unsigned usable = CountUsableProcessors();
  return usable;
}

void KeepOffThisProcessor(std::thread& thread) {
#if defined(__linux__)
  cpu_set_t allowed;
  const int here = ::sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  CPU_CLR(here, &allowed);
  if (CPU_COUNT(&allowed) > 0) ::pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
#else
  static_cast<void>(thread);
#endif
}

// The caller's own processors: those the thread had before it was kept off
// one of them.
void LetRunAnywhere(std::thread& thread) {
#if defined(__linux__)
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    ::pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
  }
#else
  static_cast<void>(thread);
#endif
}

// --- Paths.

bool PathExists(const char* path) {
  struct stat attributes;
  return ::stat(path, &attributes) == 0;
}

bool NameTaken(const char* path) {
  struct stat attributes;
  return ::lstat(path, &attributes) == 0;
}

// --- The break key.

void InstallBreakHandler() {
  struct sigaction action {};
  action.sa_handler = BreakHandler;
  sigemptyset(&action.sa_mask);
  for (const int sig : kBreakSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kBreakSignalCount; ++i) {
    SavedAction& saved = savedActions[i];
    if (saved.replaced) continue;
    if (::sigaction(kBreakSignals[i], nullptr, &saved.action) != 0) continue;
    // Started to ignore it (nohup, a background job): the event is not ours.
    if (saved.action.sa_handler == SIG_IGN) continue;
    if (::sigaction(kBreakSignals[i], &action, nullptr) == 0) saved.replaced = true;
  }
}

void IgnoreBreakEvents() {
  for (std::size_t i = 0; i < kBreakSignalCount; ++i) {
    if (savedActions[i].replaced) IgnoreSignal(kBreakSignals[i]);
  }
}

void RemoveBreakHandler() {
  // A break that came between the restored default action and the exit
  // would kill a run that has ended, with its status 0 or 1 lost. The
  // program's own process therefore keeps the break signals blocked from
  // here to its exit, where a pending one is dropped; a caller that runs
  // the program inside its own process gets its mask back as it was.
  if (processIsOurs) {
    sigset_t breaks;
    sigemptyset(&breaks);
    for (const int sig : kBreakSignals) sigaddset(&breaks, sig);
    ::sigprocmask(SIG_BLOCK, &breaks, nullptr);
  }
  for (std::size_t i = 0; i < kBreakSignalCount; ++i) {
    SavedAction& saved = savedActions[i];
    if (!saved.replaced) continue;
    ::sigaction(kBreakSignals[i], &saved.action, nullptr);
    saved.replaced = false;
  }
}

// --- Files.

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(Release());
}

bool CloseCopy(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return copy >= 0 && ::close(copy) == 0;
}

// --- Files that are given their name only when they are whole.

namespace {

enum class LinkResult { kDone, kExists, kFailed };

LinkResult LinkOutcome(int result) {
  if (result == 0) return LinkResult::kDone;
  return errno == EEXIST ? LinkResult::kExists : LinkResult::kFailed;
}

LinkResult LinkNoReplace(const char* from, const char* to) { return LinkOutcome(::link(from, to)); }

// For file systems without hard links (FAT, some network and FUSE ones).
LinkResult RenameNoReplace(const char* from, const char* to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  return LinkOutcome(::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#elif defined(__APPLE__) && defined(RENAME_EXCL)
  return LinkOutcome(::renamex_np(from, to, RENAME_EXCL));
#else
  (void)from;
  (void)to;
  errno = ENOSYS;
  return LinkResult::kFailed;
#endif
}

// The folder part of a path (up to and with its last slash, "/" being the
// root; empty for the current one) as a name of its own, "." for the
// current folder; null without the memory for it. Made without the
// standard library's strings, which throw when memory runs out.
ZeroedArray<char> FolderName(std::string_view folder) {
  ZeroedArray<char> name = AllocateZeroedArray<char>(folder.size() + 2);
  if (!name) return name;
  if (folder.empty()) {
    name[0] = '.';
  } else {
    std::memcpy(name.get(), folder.data(), folder.size());
  }
  return name;
}

#if defined(__linux__) && defined(O_TMPFILE)
// The name /proc gives an open file, in a buffer of its own, its number
// written here digit by digit.
struct ProcPath {
  explicit ProcPath(int fd) {
    constexpr std::string_view kPrefix = "/proc/self/fd/";
    char* out = std::copy(kPrefix.begin(), kPrefix.end(), text);
    char digits[10];
    unsigned count = 0;
    for (auto value = static_cast<unsigned>(fd); count == 0 || value != 0; value /= 10) {
      digits[count++] = static_cast<char>('0' + value % 10);
    }
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
  }
  const char* c_str() const { return text; }
  char text[32];
};
#endif

// A file with no name in the folder of path, where the kernel and the file
// system offer that (Linux 3.11, and not every file system) and /proc is
// there to give it its name later.
bool OpenUnnamed(const char* path, UniqueFd* out) {
#if defined(__linux__) && defined(O_TMPFILE)
  const ZeroedArray<char> folder = FolderName(HiddenNamePartsOf(path).folder);
  if (!folder) return false;
  int fd;
  do {
    // Not with O_EXCL, which would forbid ever giving it a name.
    fd = ::open(folder.get(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  UniqueFd file(fd);
  struct stat viaProc;
  struct stat direct;
  if (::stat(ProcPath(fd).c_str(), &viaProc) != 0 || ::fstat(fd, &direct) != 0 ||
      viaProc.st_dev != direct.st_dev || viaProc.st_ino != direct.st_ino) {
    return false;
  }
  *out = std::move(file);
  return true;
#else
  (void)path;
  (void)out;
  return false;
#endif
}

// Gives an unnamed file the name path.
LinkResult NameUnnamed(int fd, const char* path) {
#if defined(__linux__) && defined(O_TMPFILE)
  const LinkResult linked =
      LinkOutcome(::linkat(AT_FDCWD, ProcPath(fd).c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW));
  if (linked != LinkResult::kFailed) return linked;
  // The way without /proc, open to a process that may read any file.
  return LinkOutcome(::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH));
#else
  (void)fd;
  (void)path;
  errno = ENOSYS;
  return LinkResult::kFailed;
#endif
}

// --- The lock that marks a live writer's hidden file.

enum class LockResult { kTaken, kHeld, kFailed };

// Open file description locks where the system has them (Linux): a lock
// belongs to the open file, not to the process, so that a second open of
// the same file in one process is refused it, and it is the POSIX kind that
// network file systems pass on to their server. Elsewhere (macOS, the BSDs)
// flock, which belongs to the open file as well. Either way the system drops
// the lock when the process ends, however it ends. A writer's lock is
// exclusive; a sweeping run's is shared, and needs only to find no writer.
// Neither waits.
LockResult LockFile(int fd, bool writer) {
  int result;
#if defined(F_OFD_SETLK)
  struct flock lock {};
  lock.l_type = writer ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;  // from 0 to the end, however far it grows
  do {
    result = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return LockResult::kTaken;
  return errno == EAGAIN || errno == EACCES ? LockResult::kHeld : LockResult::kFailed;
#else
  do {
    result = ::flock(fd, (writer ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return LockResult::kTaken;
  return errno == EWOULDBLOCK ? LockResult::kHeld : LockResult::kFailed;
#endif
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name, in folder (AT_FDCWD: as a path), names the open file itself
// and not a link to it or another file put in its place.
bool NamesFile(int folder, const char* name, const struct stat& file) {
  struct stat named;
  return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, file);
}

// A hidden file for path, locked as a live writer's. A sweeping run may have
// taken its lock in the moment between its creation and the writer's lock,
// and then removes it (or has already): it is given up for a new name.
CreateResult CreateLockedHidden(const char* path, unsigned* attempt, std::string* name, UniqueFd* out) {
  for (;;) {
    const CreateResult created = CreateUnderHiddenName(path, attempt, name, out);
    if (created != CreateResult::kCreated) return created;
    const LockResult locked = LockFile(out->get(), true);
    // Where no lock can be had, no run sweeps: its check finds no lock refused.
    if (locked == LockResult::kFailed) return created;
    struct stat file;
    if (locked == LockResult::kTaken && ::fstat(out->get(), &file) == 0 && NamesFile(AT_FDCWD, name->c_str(), file)) {
      return created;
    }
    out->Reset();
  }
}

// A hidden file beside path and the way it can be published, found out on
// the file itself: a link to a second hidden name, or else a rename to it
// that refuses to replace. False when neither works (or no hidden file can
// be made); nothing is left then.
bool CreateHidden(const char* path, UniqueFd* out, std::string* name, bool* linkable) {
  unsigned attempt = 0;
  UniqueFd file;
  if (CreateLockedHidden(path, &attempt, name, &file) != CreateResult::kCreated) return false;
  for (; attempt < kHiddenNameAttempts; ++attempt) {
    const std::string probe = HiddenNameFor(path, attempt);
    LinkResult result = LinkNoReplace(name->c_str(), probe.c_str());
    if (result == LinkResult::kExists) continue;
    if (result == LinkResult::kDone) {
      ::unlink(probe.c_str());
      *linkable = true;
      *out = std::move(file);
      return true;
    }
    result = RenameNoReplace(name->c_str(), probe.c_str());
    if (result == LinkResult::kExists) continue;
    if (result == LinkResult::kDone) {
      *name = probe;
      *linkable = false;
      *out = std::move(file);
      return true;
    }
    break;
  }
  ::unlink(name->c_str());
  return false;
}

}  // namespace

CreateResult CreateNewFile(const char* path, UniqueFd* out) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
  *out = UniqueFd(fd);
  return CreateResult::kCreated;
}

CreateResult CreatePendingFile(const char* path, PendingFile* out) {
  // A name that ends in a slash names a folder, which cannot be made here.
  const std::size_t length = std::strlen(path);
  if (length == 0 || path[length - 1] == '/') return CreateResult::kFailed;
  out->open_ = false;
  out->name_.clear();
  if (OpenUnnamed(path, &out->file_)) {
    out->kind_ = PendingFile::Kind::kUnnamed;
  } else if (CreateHidden(path, &out->file_, &out->name_, &out->linkable_)) {
    out->kind_ = PendingFile::Kind::kHidden;
  } else {
    const CreateResult created = CreateNewFile(path, &out->file_);
    if (created != CreateResult::kCreated) return created;
    out->kind_ = PendingFile::Kind::kFinal;
    out->name_ = path;
  }
  out->open_ = true;
  return CreateResult::kCreated;
}

PublishResult PublishPendingFile(PendingFile* file, const char* path) {
  LinkResult result = LinkResult::kDone;
  switch (file->kind_) {
    case PendingFile::Kind::kUnnamed:
      result = NameUnnamed(file->fd(), path);
      break;
    case PendingFile::Kind::kHidden:
      result = file->linkable_ ? LinkNoReplace(file->name_.c_str(), path)
                               : RenameNoReplace(file->name_.c_str(), path);
      // A hidden name left beside the output would be a second copy of it.
      if (result == LinkResult::kDone && file->linkable_) ::unlink(file->name_.c_str());
      break;
    case PendingFile::Kind::kFinal:
      break;
  }
  if (result == LinkResult::kExists) return PublishResult::kExists;
  if (result == LinkResult::kFailed) return PublishResult::kFailed;
  file->MarkPublished();
  return PublishResult::kPublished;
}

bool DiscardPendingFile(PendingFile* file) {
  file->open_ = false;
  // Removed while still open, and so still locked: a sweeping run must not
  // take it for a dead run's and remove it first.
  const bool removed = file->name_.empty() || ::unlink(file->name_.c_str()) == 0;
  file->file_.Reset();
  if (!removed) return false;
  file->name_.clear();
  return true;
}

namespace {

// Whether locks on the file system of the writer's own hidden file keep
// others out: a second open file description of it must be refused the lock.
// Some network and FUSE file systems grant every lock request, and some
// grant none.
bool LocksExclude(const PendingFile& file, const struct stat& own) {
  int fd;
  do {
    fd = ::open(file.name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const UniqueFd second(fd);
  struct stat opened;
  return ::fstat(fd, &opened) == 0 && SameFile(opened, own) && LockFile(fd, false) == LockResult::kHeld;
}

enum class SweepOutcome { kLeft, kRemoved, kNotRemoved };

// One name of the exact hidden form in the folder: removed when it is a
// regular file of this user's whose lock no one holds. Every step makes sure
// that it still deals with the file first looked at: a name may be removed
// by another run, or replaced, at any moment.
SweepOutcome SweepEntry(int folder, const char* entry, const struct stat& own) {
  struct stat listed;
  if (::fstatat(folder, entry, &listed, AT_SYMLINK_NOFOLLOW) != 0) return SweepOutcome::kLeft;
  if (!S_ISREG(listed.st_mode) || listed.st_uid != ::geteuid() || SameFile(listed, own)) return SweepOutcome::kLeft;
  int fd;
  do {
    // Never through a link, nor waiting for a writer of a FIFO put in its place.
    fd = ::openat(folder, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NamesFile(folder, entry, listed) ? SweepOutcome::kNotRemoved : SweepOutcome::kLeft;
  const UniqueFd file(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !SameFile(opened, listed)) return SweepOutcome::kLeft;
  // Held: a live writer's. Removed only while the lock is ours, and while the
  // name still names the file: a writer that created it just before finds it
  // gone once it has its lock, and takes another name.
  if (LockFile(fd, false) != LockResult::kTaken || !NamesFile(folder, entry, listed)) return SweepOutcome::kLeft;
  if (::unlinkat(folder, entry, 0) == 0) return SweepOutcome::kRemoved;
  return errno == ENOENT ? SweepOutcome::kLeft : SweepOutcome::kNotRemoved;
}

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using OpenFolder = std::unique_ptr<DIR, FolderCloser>;

// The folder as a path gives it (as FolderName takes it), opened to be
// read. Null when it cannot be, or without the memory for its name: the
// files then stay, as on a file system whose locks do not exclude.
OpenFolder OpenFolderOf(std::string_view folder) {
  const ZeroedArray<char> name = FolderName(folder);
  if (!name) return nullptr;
  int fd;
  do {
    fd = ::open(name.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  OpenFolder opened(::fdopendir(fd));
  if (!opened) ::close(fd);
  return opened;
}

}  // namespace

void SweepLeftFiles(const char* path, const PendingFile& file, LeftFileReport report) {
  struct stat own;
  if (file.kind() != PendingFile::Kind::kHidden || ::fstat(file.fd(), &own) != 0 || !LocksExclude(file, own)) return;
  const HiddenNameParts parts = HiddenNamePartsOf(path);
  const OpenFolder folder = OpenFolderOf(parts.folder);
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!IsHiddenNameFor(entry->d_name, parts.name)) continue;
    const SweepOutcome outcome = SweepEntry(::dirfd(folder.get()), entry->d_name, own);
    if (outcome != SweepOutcome::kLeft) report(parts.folder, entry->d_name, outcome == SweepOutcome::kRemoved);
  }
}

// --- Reading and writing files.

bool OpenForReading(const char* path, UniqueFd* out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  UniqueFd owned(fd);
  struct stat attributes;
  if (::fstat(fd, &attributes) != 0 || S_ISDIR(attributes.st_mode)) return false;
  *out = std::move(owned);
  return true;
}

std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size) {
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  return written;
}

}  // namespace quarvel
