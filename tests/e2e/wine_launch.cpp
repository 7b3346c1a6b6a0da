// Starts a program with arguments that the Unix side cannot hand over: each "\uXXXX" in an
// argument becomes that one UTF-16 unit, an unpaired surrogate too. The program inherits the
// standard streams; its exit code is this helper's.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring Decode(const wchar_t* text) {
  std::wstring out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if (p[0] == L'\\' && p[1] == L'u' && std::wcslen(p) >= 6) {
      out += static_cast<wchar_t>(std::wcstoul(std::wstring(p + 2, 4).c_str(), nullptr, 16));
      p += 5;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    return 2;
  }
  // Quoted whole: the tests pass no quotes and no backslash at an argument's end.
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    line += (i > 1 ? L" \"" : L"\"") + Decode(argv[i]) + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const std::wstring program = Decode(argv[1]);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 3;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 3;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
