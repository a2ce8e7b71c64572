// The desktop's programs on Windows: rundll32 url.dll,FileProtocolHandler for the help
// pages, the restart into an updated executable, and the system's version from cmd /c ver.
// The helper programs start with their console window hidden.
#include <windows.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/desktop_ops.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wintext.h"

namespace velora::app {
namespace {

constexpr DWORD kOpenerFailsWithinMs = 1'000;
constexpr DWORD kVerWaitMs = 10'000;

// Closes a handle when it goes.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A program of the system folder by its full name, so that no file of the same name in
// the working folder or on PATH is started instead.
std::string systemProgram(const char* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return name;
  return win::narrow(std::wstring(dir, n)) + "\\" + name;
}

// Starts args[0] with the arguments; hidden: its console window is not shown. output, when
// given, receives the write end of a pipe as the program's standard output and error.
Result<PROCESS_INFORMATION> start(const std::vector<std::string>& args, bool hidden,
                                  HANDLE output = nullptr) {
  std::wstring app = win::wide(args[0]);
  std::wstring line = win::wide(windowsCommandLine(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (hidden) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  if (output != nullptr) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = output;
    si.hStdError = output;
  }
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (hidden ? CREATE_NO_WINDOW : 0);
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, output != nullptr, flags, nullptr,
                      nullptr, &si, &pi))
    return Error(win::errorText(GetLastError()));
  return pi;
}

}  // namespace

Error openInBrowser(const std::string& url, const std::vector<std::string>& opener) {
  std::vector<std::string> args =
      opener.empty()
          ? std::vector<std::string>{systemProgram("rundll32.exe"), "url.dll,FileProtocolHandler"}
          : opener;
  args.push_back(url);
  auto pi = start(args, true);
  if (!pi) {
    Error e("exec: " + quote(opener.empty() ? std::string("rundll32") : opener[0]) + ": " +
            pi.error().text());
    logf("help: opening {} failed: {}", url, e.text());
    return e;
  }
  Handle process(pi->hProcess), thread(pi->hThread);
  // The page hears back once the opener runs: a failing one, within moments; one still
  // busy has a browser on its way and goes on without this process watching it.
  if (WaitForSingleObject(process.h, kOpenerFailsWithinMs) != WAIT_OBJECT_0) return {};
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  if (code == 0) return {};
  logf("help: no browser opened {}: exit status {}", url, code);
  return Error("no web browser could be opened");
}

Error startDetached(const std::vector<std::string>& args) {
  // The new copy shares this one's console, when there is one, and goes on after it ends.
  auto pi = start(args, false);
  if (!pi) return pi.error();
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  // Opened for no access at all, sharing everything: a running program's file opens too.
  Handle f(CreateFileW(win::wide(path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.h, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

namespace {

// The program file as it was when this process started: an installer renames the running
// file away and puts the new one at its path.
std::optional<FileIdentity> startIdentity() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::nullopt;
    if (n < exe.size()) {
      exe.resize(n);
      return fileIdentity(win::narrow(exe));
    }
    exe.resize(exe.size() * 2);
  }
}

const std::optional<FileIdentity> kStartIdentity = startIdentity();

}  // namespace

std::optional<FileIdentity> runningProgramIdentity() {
  return kStartIdentity;
}

std::string osVersion() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return windowsVersionFrom("");
  Handle r(readEnd), w(writeEnd);
  // Only the write end goes to the program.
  SetHandleInformation(r.h, HANDLE_FLAG_INHERIT, 0);
  auto pi = start({systemProgram("cmd.exe"), "/c", "ver"}, true, w.h);
  if (!pi) return windowsVersionFrom("");
  Handle process(pi->hProcess), thread(pi->hThread);
  CloseHandle(std::exchange(w.h, nullptr));  // the pipe ends when the program does
  // The reading ends with the program's output; a program that hangs is left after 10 s.
  auto text = std::make_shared<std::promise<std::string>>();
  auto got = text->get_future();
  auto reader = std::make_shared<Handle>(std::exchange(r.h, nullptr));
  std::thread([reader, text] {
    std::string out;
    char buf[512];
    DWORD n = 0;
    while (out.size() < 64 * 1024 && ReadFile(reader->h, buf, sizeof buf, &n, nullptr) && n > 0)
      out.append(buf, n);
    text->set_value(out);
  }).detach();
  if (got.wait_for(std::chrono::milliseconds(kVerWaitMs)) != std::future_status::ready) {
    TerminateProcess(process.h, 1);
    return windowsVersionFrom("");
  }
  return windowsVersionFrom(got.get());
}

}  // namespace velora::app
