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
#include "base/wintext.h"

namespace velora::app {
namespace {

constexpr DWORD kOpenerWaitMs = 60'000;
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

Error openInBrowser(const std::string& url) {
  auto pi = start({systemProgram("rundll32.exe"), "url.dll,FileProtocolHandler", url}, true);
  if (!pi) {
    Error e("exec: \"rundll32\": " + pi.error().text());
    logf("help: opening {} failed: {}", url, e.text());
    return e;
  }
  CloseHandle(pi->hThread);
  auto process = std::make_shared<Handle>(pi->hProcess);
  auto done = std::make_shared<std::promise<DWORD>>();
  auto ended = done->get_future();
  // The wait for the opener lives on its own thread, which ends with the opener (or is
  // left behind after 60 s, to end with the process).
  std::thread([process, done] {
    WaitForSingleObject(process->h, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process->h, &code);
    done->set_value(code);
  }).detach();
  if (ended.wait_for(std::chrono::milliseconds(kOpenerWaitMs)) != std::future_status::ready)
    return {};
  DWORD code = ended.get();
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
