/*
 * Finds an installed browser on Windows and has it print an HTML file to a PDF, hidden from the
 * user. Each print gets a throwaway profile folder and a command line quoted piece by piece, and
 * the process starts suspended so that it can join a job before it runs. The result rests on the
 * exit code and the time limit alone; checking the PDF itself is left to the caller.
 */
#include <windows.h>

#include <filesystem>
#include <random>

#include "base/wintext.h"
#include "report/browser.h"

namespace velora::report {
namespace {

std::wstring envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  // The first call counts the terminating null and the second does not: a value of 16 characters
  // gives 17, then 16, and the resize drops the extra one.
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

bool isFile(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// One argument as CommandLineToArgvW reads it back: quoted when it holds a space, a tab
// or a quote, with the backslashes before a quote doubled.
std::wstring quoteArg(const std::wstring& a) {
  // An empty argument is quoted too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal except before a quote. One backslash and a quote become three
    // backslashes and a quote: the first two read back as one, the third escapes the quote.
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled; otherwise a folder name ending in
  // a backslash would escape that quote.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// A folder of the caller's own under the user's temporary folder that goes with this
// object.
class TempFolder {
 public:
  TempFolder() {
    wchar_t tmp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) return;
    std::random_device rd;
    std::mt19937 gen(rd());
    static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::wstring p = std::wstring(tmp, n) + L"vl-browser-";
      for (int i = 0; i < 6; ++i) p += kChars[gen() % (std::size(kChars) - 1)];
      // Creation fails on a name in use, so the destructor deletes only a folder made here. Any
      // other error ends the tries with path_ empty.
      if (CreateDirectoryW(p.c_str(), nullptr))
        path_ = p;
      else if (GetLastError() != ERROR_ALREADY_EXISTS)
        break;
    }
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path_), ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// Closes its handle at the end of the scope. Both failure values are skipped, since
// CreateJobObjectW returns null and CreateFileW INVALID_HANDLE_VALUE. Don't copy one: each copy
// would close the same handle.
struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string findChromium() {
  for (const wchar_t* var : kBrowserFolders) {
    const std::wstring root = envVar(var);
    if (root.empty()) continue;
    for (const char* tail : kBrowserPaths) {
      const std::wstring candidate = root + win::wide(tail);
      if (isFile(candidate)) return win::narrow(candidate);
    }
  }
  // Neither where the installers put it: a copy on PATH will do.
  for (const char* name : kBrowserNames) {
    wchar_t found[MAX_PATH + 1] = {};
    DWORD n = SearchPathW(nullptr, win::wide(name).c_str(), nullptr, MAX_PATH + 1, found, nullptr);
    if (n > 0 && n <= MAX_PATH && isFile(found)) return win::narrow(std::wstring_view(found, n));
  }
  return {};
}

Error printToPDF(const std::string& browser, const std::string& htmlPath,
                 const std::string& pdfPath, Duration limit) {
  // Declared first and so destroyed last: the handles below close before the folder is removed.
  TempFolder profile;
  if (profile.path().empty()) return Error("browser profile: " + win::errorText(GetLastError()));

  std::wstring cmd = quoteArg(win::wide(browser));
  for (const auto& a : printArgs(htmlPath, pdfPath, win::narrow(profile.path()), false))
    cmd += L" " + quoteArg(win::wide(a));

  // The browser and every helper it starts belong to one job, which ends them together.
  HandleCloser job{CreateJobObjectW(nullptr, nullptr)};
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &lim, sizeof lim);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleCloser nul{CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr)};
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  if (nul.h != INVALID_HANDLE_VALUE) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul.h;
  }
  PROCESS_INFORMATION pi{};
  const std::wstring exe = win::wide(browser);
  // While suspended, the browser can start no helper outside the job. The command line goes in as
  // a writable buffer because CreateProcessW may change it.
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr,
                      nul.h != INVALID_HANDLE_VALUE ? TRUE : FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
    return Error("start " + browser + ": " + win::errorText(GetLastError()));
  HandleCloser process{pi.hProcess}, thread{pi.hThread};
  if (job.h) AssignProcessToJobObject(job.h, pi.hProcess);
  ResumeThread(pi.hThread);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const DWORD waited =
      WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::max<int64_t>(0, ms)));
  if (waited != WAIT_OBJECT_0) {
    if (job.h) TerminateJobObject(job.h, 1);
    TerminateProcess(pi.hProcess, 1);
    // Termination is asynchronous, so the end is awaited, for 5 seconds at most, before the
    // profile folder is deleted.
    WaitForSingleObject(pi.hProcess, 5000);
    return Error("the browser timed out after " + durationText(limit));
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // Whatever helper the browser left running goes with the job.
  if (job.h) TerminateJobObject(job.h, 0);
  if (code == 0) return {};
  return Error("the browser exited with status " + std::to_string(code));
}

}  // namespace velora::report
