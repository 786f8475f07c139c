// quarvel.exe run as Windows runs it: started with CreateProcessW with no
// standard handles or a closed standard output, on a console whose screen is
// read back, stopped with a real console control event or terminated, and
// given paths beyond MAX_PATH. Built for Windows
// only; it needs a console of its own (under wine: started on a terminal,
// see windows_console.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                        nullptr);
  return utf8;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[4096];
  const DWORD size = ::GetFullPathNameW(path.c_str(), 4096, full, nullptr);
  return std::wstring(full, size);
}

// The form in which the test itself opens any path, however long.
std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + FullPath(path); }

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  const HANDLE file = ::CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  ::CloseHandle(file);
  return bytes;
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = ::CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  DWORD done = 0;
  ASSERT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
  ::CloseHandle(file);
}

std::string Values(int count, int modulus) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::to_string(static_cast<long long>(i) * 7919 % modulus) + "\n";
  return text;
}

// Quoted so that the C runtime splits the command line back into exactly
// this argument.
std::wstring Quote(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

std::wstring Join(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) line += (line.empty() ? L"" : L" ") + Quote(argument);
  return line;
}

std::wstring ProgramPath() { return FullPath(Wide(QUARVEL_BINARY)); }

// A pipe whose write end the child inherits; a thread collects what comes.
class OutputPipe {
 public:
  OutputPipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ::CreatePipe(&read_, &write_, &inherit, 0);
    ::SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
  }
  ~OutputPipe() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    if (read_ != nullptr) ::CloseHandle(read_);
  }
  HANDLE write_end() const { return write_; }
  // The child has its copy: from now on the pipe ends when the child ends.
  void StartReading() {
    CloseWriteEnd();
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (::ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, got);
      }
    });
  }
  // Closes the reading end: nothing the child writes can arrive any more.
  void CloseReadEnd() {
    ::CloseHandle(read_);
    read_ = nullptr;
  }
  std::string Text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  std::string Finish() {
    if (reader_.joinable()) reader_.join();
    return Text();
  }

 private:
  void CloseWriteEnd() {
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

struct Handles {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

class Child {
 public:
  Child(const std::vector<std::wstring>& arguments, const Handles& handles, DWORD flags,
        const std::wstring& directory)
      : Child(Join(arguments), handles, flags, directory) {}
  // The arguments as they stand on the command line.
  Child(const std::wstring& arguments, const Handles& handles, DWORD flags, const std::wstring& directory) {
    std::wstring line = Quote(ProgramPath()) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles.in;
    startup.hStdOutput = handles.out;
    startup.hStdError = handles.err;
    // wine, on a busy machine, now and then fails to start a process with
    // ERROR_INTERNAL_ERROR just after another one was terminated; a second
    // try starts it. Any other failure is the test's to report.
    for (int attempt = 0; attempt < 5; ++attempt) {
      started_ = ::CreateProcessW(ProgramPath().c_str(), line.data(), nullptr, nullptr, TRUE,
                                  flags | CREATE_UNICODE_ENVIRONMENT, nullptr, directory.c_str(), &startup,
                                  &process_) != 0;
      if (started_ || ::GetLastError() != ERROR_INTERNAL_ERROR) break;
      ::Sleep(100);
    }
    if (!started_) error_ = ::GetLastError();
  }
  ~Child() {
    if (!started_) return;
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.hProcess, 99);
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
  }
  bool started() const { return started_; }
  DWORD error() const { return error_; }
  bool Running() const { return ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  void Terminate() const { ::TerminateProcess(process_.hProcess, 99); }
  // The exit status, or -1 when the child does not end within a minute.
  long Wait() {
    if (!started_ || ::WaitForSingleObject(process_.hProcess, 60000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    ::GetExitCodeProcess(process_.hProcess, &status);
    return static_cast<long>(status);
  }

 private:
  bool started_ = false;
  DWORD error_ = 0;
  PROCESS_INFORMATION process_{};
};

HANDLE OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

struct Outcome {
  long status = -1;
  std::string text;
};

// A run with its standard output in a pipe, attached to the test's console.
Outcome RunPiped(const std::wstring& arguments, const std::wstring& directory) {
  OutputPipe out;
  const HANDLE in = OpenNul(GENERIC_READ);
  Outcome outcome;
  {
    Child child(arguments, {in, out.write_end(), out.write_end()}, 0, directory);
    out.StartReading();
    if (child.started()) outcome.status = child.Wait();
  }
  ::CloseHandle(in);
  outcome.text = out.Finish();
  return outcome;
}

Outcome RunPiped(const std::vector<std::wstring>& arguments, const std::wstring& directory) {
  return RunPiped(Join(arguments), directory);
}

void RemoveTree(const std::wstring& path) {
  const std::wstring root = Long(path);
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((root + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(child);
      } else {
        ::DeleteFileW(Long(child).c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(root.c_str());
}

// A fresh directory for each test, below the system's temporary folder.
class WindowsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD size = ::GetTempPathW(MAX_PATH + 1, temp);
    std::wstring test = Wide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (wchar_t& c : test) {
      if (c == L'/') c = L'-';
    }
    dir_ = std::wstring(temp, size) + L"quarvel-windows-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + test;
    RemoveTree(dir_);
    ASSERT_TRUE(::CreateDirectoryW(Long(dir_).c_str(), nullptr));
  }
  void TearDown() override { RemoveTree(dir_); }
  std::wstring At(const std::wstring& name) const { return dir_ + L"\\" + name; }

  std::wstring dir_;
};

// --- What Windows reads from the exe before running it.

TEST(WindowsExe, CarriesItsManifestAndVersion) {
  const HMODULE exe = ::LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, exe);
  const HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(nullptr, found) << "no application manifest";
  const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(exe, found)));
  const std::string manifest(bytes, ::SizeofResource(exe, found));
  EXPECT_NE(std::string::npos, manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")) << manifest;
  EXPECT_NE(std::string::npos, manifest.find(">true</longPathAware>")) << manifest;
  ::FreeLibrary(exe);

  DWORD ignored = 0;
  std::vector<char> info(::GetFileVersionInfoSizeW(ProgramPath().c_str(), &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(::GetFileVersionInfoW(ProgramPath().c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  const auto text = [&](const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return std::string();
    return Utf8(std::wstring(static_cast<const wchar_t*>(value), length - 1));
  };
  EXPECT_EQ("Quarvel", text(L"ProductName"));
  EXPECT_EQ(QUARVEL_VERSION, text(L"ProductVersion"));
  EXPECT_NE(std::string::npos, text(L"LegalCopyright").find("MIT")) << text(L"LegalCopyright");
}

// --- The command line.

// The arguments are the C runtime's own wide ones, as UTF-8: names outside
// every ANSI code page arrive whole, and so does a command line that other
// parsers split differently.
TEST_F(WindowsProcessTest, ArgumentsAreTheRuntimesWideOnes) {
  WriteAll(At(L"values.txt"), Values(100, 211));
  ASSERT_TRUE(::CreateDirectoryW(At(Wide("with space é")).c_str(), nullptr));
  struct Case {
    const char* line;
    long status;
    const char* text;
  };
  const Case cases[] = {
      {"/C \"with space é\\📈 图.tga\" 100 values.txt", 0, "\r\nFile with space é\\📈 图.tga created.\r\n"},
      {"/C \"é\"\"x.tga\" 100 values.txt", 1, "\r\nError: cannot open output file é\"x.tga\r\n"},
      {"/c \"Ωж.tga\" 100 values.txt", 0, "\r\nFile Ωж.tga created.\r\n"},
  };
  for (const Case& which : cases) {
    const Outcome outcome = RunPiped(Wide(which.line), dir_);
    EXPECT_EQ(which.status, outcome.status) << which.line;
    EXPECT_NE(std::string::npos, outcome.text.find(which.text)) << which.line << "\n" << outcome.text;
  }
  EXPECT_TRUE(Exists(At(Wide("with space é\\📈 图.tga"))));
  EXPECT_TRUE(Exists(At(Wide("Ωж.tga"))));
}

// --- Standard handles.

struct HandleCase {
  const char* name;
  bool noHandles;       // none at all, and no console either
  bool closedOutput;    // standard output a handle that is not open
  bool goneReader;      // standard output a pipe whose reader has gone
};

class StandardHandlesTest : public WindowsProcessTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(StandardHandlesTest, FilesAndStatusAsWithAConsole) {
  const HandleCase& which = GetParam();
  WriteAll(At(L"values.txt"), Values(300, 1009));
  const Outcome reference = RunPiped({L"/E", At(L"reference.tga"), L"80", At(L"values.txt")}, dir_);
  ASSERT_EQ(0, reference.status) << reference.text;
  const std::string image = ReadAll(At(L"reference.tga"));
  ASSERT_FALSE(image.empty());
  WriteAll(At(L"taken.tga"), "keep");

  // A run that creates the image, and one refused because its output exists:
  // neither status nor files may change, and no text may land in a file.
  struct Run {
    std::vector<std::wstring> arguments;
    long status;
  };
  const Run runs[] = {{{L"/E", At(L"new.tga"), L"80", At(L"values.txt")}, 0},
                      {{L"/E", At(L"taken.tga"), L"80", At(L"values.txt")}, 1}};
  for (const Run& run : runs) {
    OutputPipe err;
    OutputPipe out;
    const HANDLE in = OpenNul(GENERIC_READ);
    Handles handles{in, out.write_end(), err.write_end()};
    DWORD flags = 0;
    if (which.noHandles) {
      handles = Handles{};
      flags = DETACHED_PROCESS;
    }
    // A handle value that was valid once and is closed now.
    if (which.closedOutput) handles.out = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7ff0));
    if (which.goneReader) out.CloseReadEnd();
    long status;
    {
      Child child(run.arguments, handles, flags, dir_);
      ASSERT_TRUE(child.started());
      err.StartReading();
      if (!which.goneReader) out.StartReading();
      status = child.Wait();
    }
    ::CloseHandle(in);
    EXPECT_EQ(run.status, status) << which.name;
    EXPECT_EQ("", err.Finish()) << which.name << ": messages go to standard output only";
    if (!which.goneReader && !which.closedOutput && !which.noHandles) {
      EXPECT_NE(std::string::npos, out.Finish().find(run.status == 0 ? "created." : "already exists"));
    }
  }
  EXPECT_EQ(image, ReadAll(At(L"new.tga"))) << which.name;
  EXPECT_EQ("keep", ReadAll(At(L"taken.tga"))) << which.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StandardHandlesTest,
                         ::testing::Values(HandleCase{"no standard handles and no console", true, false, false},
                                           HandleCase{"standard output closed", false, true, false},
                                           HandleCase{"standard output a pipe without reader", false, false,
                                                      true}),
                         [](const ::testing::TestParamInfo<HandleCase>& info) {
                           return std::string(info.param.noHandles      ? "NoHandles"
                                              : info.param.closedOutput ? "ClosedOutput"
                                                                        : "PipeWithoutReader");
                         });

// --- The console.

// The console this test runs on; every test below needs one.
HANDLE ConsoleScreen() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}

// What a terminal shows after the text: CR goes back to the start of the
// line, LF down to the next one, and every UTF-16 unit takes one cell.
std::vector<std::wstring> Screen(const std::wstring& text) {
  std::vector<std::wstring> lines(1);
  std::size_t column = 0;
  for (const wchar_t c : text) {
    if (c == L'\r') {
      column = 0;
    } else if (c == L'\n') {
      lines.emplace_back();
    } else {
      std::wstring& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, L' ');
      line[column++] = c;
    }
  }
  return lines;
}

TEST_F(WindowsProcessTest, NamesShowOnTheConsoleAsGiven) {
  const HANDLE screen = ConsoleScreen();
  ASSERT_NE(INVALID_HANDLE_VALUE, screen) << "no console: run this test on a console (windows_console.sh)";
  const std::wstring name = Wide("é图📈Ωж.tga");
  WriteAll(At(Wide("é图.txt")), Values(120, 997));
  const Outcome piped = RunPiped({L"/C", Wide("piped.tga"), L"100", Wide("é图.txt")}, dir_);
  ASSERT_EQ(0, piped.status);

  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(screen, &info));
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  DWORD done = 0;
  ::FillConsoleOutputCharacterW(screen, L' ', cells, COORD{0, 0}, &done);
  ::SetConsoleCursorPosition(screen, COORD{0, 0});
  const HANDLE in = OpenNul(GENERIC_READ);
  long status;
  {
    Child child({L"/C", name, L"100", Wide("é图.txt")}, {in, screen, screen}, 0, dir_);
    ASSERT_TRUE(child.started());
    status = child.Wait();
  }
  ::CloseHandle(in);
  EXPECT_EQ(0, status);

  // The same text as through the pipe, with the piped run's name replaced.
  std::wstring text = Wide(piped.text);
  text.replace(text.find(L"piped.tga"), 9, name);
  const std::vector<std::wstring> expected = Screen(text);
  ASSERT_LE(expected.size(), static_cast<std::size_t>(info.dwSize.Y));
  for (std::size_t row = 0; row < expected.size(); ++row) {
    std::wstring shown(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD got = 0;
    ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()),
                                              COORD{0, static_cast<SHORT>(row)}, &got));
    shown.resize(got);
    shown.erase(shown.find_last_not_of(L' ') + 1);
    EXPECT_EQ(Utf8(expected[row]), Utf8(shown)) << "console row " << row;
  }
  EXPECT_NE(std::wstring::npos, text.find(L"File " + name + L" created."));
  EXPECT_EQ(ReadAll(At(L"piped.tga")), ReadAll(At(name)));
  ::CloseHandle(screen);
}

// The names in a folder, sorted.
std::vector<std::wstring> Names(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((Long(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether this system refuses to open a file that is marked for deletion, as
// Windows does (wine 8 does not).
bool DeletePendingRefusesOpeners(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(Long(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_DISPOSITION_INFO plain{TRUE};
  const bool marked = ::SetFileInformationByHandle(file, FileDispositionInfo, &plain, sizeof plain) != 0;
  const HANDLE other = ::CreateFileW(Long(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
  const bool refused = other == INVALID_HANDLE_VALUE;
  if (!refused) ::CloseHandle(other);
  ::CloseHandle(file);
  return marked && refused;
}

// The test process stays when the break reaches every process on its console.
BOOL WINAPI KeepRunning(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// While it is written, the image stands under a hidden name that is marked
// for deletion: nobody can open it meanwhile (a viewer, an indexer or a
// virus scanner cannot keep it), and after a break nothing is left.
TEST_F(WindowsProcessTest, CtrlCWhileWritingLeavesNothing) {
  const HANDLE screen = ConsoleScreen();
  ASSERT_NE(INVALID_HANDLE_VALUE, screen) << "no console: run this test on a console (windows_console.sh)";
  ::CloseHandle(screen);
  ASSERT_TRUE(::SetConsoleCtrlHandler(KeepRunning, TRUE));
  WriteAll(At(L"values.txt"), Values(65535, 60013));
  ASSERT_TRUE(::CreateDirectoryW(Long(At(L"out")).c_str(), nullptr));
  const std::wstring image = At(L"out\\big.tga");

  OutputPipe out;
  const HANDLE in = OpenNul(GENERIC_READ);
  long status;
  std::vector<std::wstring> during;
  DWORD openRefused = 0;
  {
    Child child({L"/C", image, L"30000", At(L"values.txt")}, {in, out.write_end(), out.write_end()}, 0, dir_);
    ASSERT_TRUE(child.started());
    out.StartReading();
    // The first progress line comes once the first row is written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.Text().find("Completed:") == std::string::npos && child.Running() &&
           std::chrono::steady_clock::now() < deadline) {
      ::Sleep(1);
    }
    ASSERT_TRUE(child.Running()) << "the run ended before the break:\n" << out.Text();
    during = Names(At(L"out"));
    if (during.size() == 1) {
      const HANDLE other = ::CreateFileW(Long(At(L"out\\" + during[0])).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
      if (other == INVALID_HANDLE_VALUE) {
        openRefused = ::GetLastError();
      } else {
        ::CloseHandle(other);
      }
    }
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    status = child.Wait();
  }
  ::CloseHandle(in);
  const std::string text = out.Finish();
  EXPECT_EQ(0, status);
  ASSERT_EQ(1u, during.size()) << "one hidden file while the image is written";
  EXPECT_TRUE(std::regex_match(Utf8(during[0]), std::regex("\\.big\\.tga\\.[0-9a-v]{8}"))) << Utf8(during[0]);
  // A file that is to be deleted refuses every new opener.
  if (DeletePendingRefusesOpeners(At(L"probe.bin"))) {
    EXPECT_NE(0u, openRefused) << "the hidden file could be opened";
  } else {
    std::printf("note: this system opens files that are marked for deletion\n");
  }
  EXPECT_TRUE(Names(At(L"out")).empty());

  // The report, the progress so far and an end of line; nothing else.
  const std::size_t progress = text.find("\r\nCompleted:");
  ASSERT_NE(std::string::npos, progress) << text;
  const Outcome small = RunPiped({L"/C", At(L"small.tga"), L"2", At(L"values.txt")}, dir_);
  EXPECT_EQ(small.text.substr(0, small.text.find("\r\nCompleted:")), text.substr(0, progress));
  EXPECT_TRUE(std::regex_match(text.substr(progress), std::regex("\r\n(Completed: [ 0-9]{3}%\r)+\r\n")))
      << text.substr(progress);
  ::SetConsoleCtrlHandler(KeepRunning, FALSE);
}

// Task Manager's "End task", and every other TerminateProcess: at six
// moments spread over a run, the image's name is either free or holds the
// whole image, and the hidden name goes with the process.
TEST_F(WindowsProcessTest, TerminatedRunLeavesTheWholeImageOrNothing) {
  WriteAll(At(L"values.txt"), Values(20000, 60013));
  const auto start = std::chrono::steady_clock::now();
  const Outcome reference = RunPiped({L"/E", At(L"reference.tga"), L"20000", At(L"values.txt")}, dir_);
  const auto duration = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(0, reference.status) << reference.text;
  const std::string whole = ReadAll(At(L"reference.tga"));
  int finished = 0;
  for (int moment = 1; moment <= 6; ++moment) {
    SCOPED_TRACE("terminated at " + std::to_string(moment) + "/7 of a run");
    const std::wstring folder = At(L"run" + std::to_wstring(moment));
    ASSERT_TRUE(::CreateDirectoryW(Long(folder).c_str(), nullptr));
    const HANDLE in = OpenNul(GENERIC_READ);
    const HANDLE out = OpenNul(GENERIC_WRITE);
    {
      Child child({L"/E", folder + L"\\graph.tga", L"20000", At(L"values.txt")}, {in, out, out}, 0, dir_);
      ASSERT_TRUE(child.started()) << "CreateProcessW failed: " << child.error();
      std::this_thread::sleep_for(duration * moment / 7);
      child.Terminate();
      child.Wait();
    }
    ::CloseHandle(in);
    ::CloseHandle(out);
    const std::vector<std::wstring> left = Names(folder);
    if (left.empty()) continue;
    ASSERT_EQ(std::vector<std::wstring>{L"graph.tga"}, left);
    ASSERT_TRUE(ReadAll(folder + L"\\graph.tga") == whole) << "a partial image under its name";
    ++finished;
  }
  std::printf("%d of 6 terminated runs had finished\n", finished);
}

// --- Paths beyond MAX_PATH.

TEST_F(WindowsProcessTest, PathsBeyondMaxPathAreCreatedAndExtracted) {
  WriteAll(At(L"values.txt"), Values(200, 1013));
  const Outcome reference = RunPiped({L"/E", L"short.tga", L"80", L"values.txt"}, dir_);
  ASSERT_EQ(0, reference.status) << reference.text;
  ASSERT_EQ(0, RunPiped({L"/X", L"short.tga", L"short.txt"}, dir_).status);

  std::wstring relative;
  for (int level = 0; level < 5; ++level) {
    relative += (level == 0 ? L"" : L"\\") + std::wstring(60, static_cast<wchar_t>(L'a' + level));
    ASSERT_TRUE(::CreateDirectoryW(Long(At(relative)).c_str(), nullptr));
  }
  ASSERT_GT(relative.size() + dir_.size(), static_cast<std::size_t>(MAX_PATH));
  std::wstring slashed = At(relative);
  for (wchar_t& c : slashed) {
    if (c == L'\\') c = L'/';
  }
  // Relative, absolute, and absolute with forward slashes.
  const std::wstring directories[] = {relative, At(relative), slashed};
  int run = 0;
  for (const std::wstring& directory : directories) {
    const std::wstring image = directory + L"\\graph" + std::to_wstring(run) + L".tga";
    const std::wstring text = directory + L"\\values" + std::to_wstring(run++) + L".txt";
    const Outcome created = RunPiped({L"/E", image, L"80", L"values.txt"}, dir_);
    EXPECT_EQ(0, created.status) << created.text;
    EXPECT_NE(std::string::npos, created.text.find("File " + Utf8(image) + " created.")) << created.text;
    const Outcome extracted = RunPiped({L"/X", image, text}, dir_);
    EXPECT_EQ(0, extracted.status) << extracted.text;
    const std::wstring inside = directory.front() == L'\\' || directory[1] == L':' ? L"" : dir_ + L"\\";
    EXPECT_EQ(ReadAll(At(L"short.tga")), ReadAll(inside + image));
    EXPECT_EQ(ReadAll(At(L"short.txt")), ReadAll(inside + text));
    // An existing long path is refused as any other.
    const Outcome again = RunPiped({L"/E", image, L"80", L"values.txt"}, dir_);
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.text.find("Error: output file " + Utf8(image) + " already exists"));
  }
}

}  // namespace
