// Starts a Windows program with its standard output or standard input
// missing, as a Windows parent can, and exits with the program's exit code.
// Under Wine a closed Unix descriptor does not make a missing handle.
//   without_handle.exe output|input PROGRAM

#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool noOutput = std::strcmp(argv[1], "output") == 0;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = noOutput ? GetStdHandle(STD_INPUT_HANDLE) : INVALID_HANDLE_VALUE;
  startup.hStdOutput = noOutput ? INVALID_HANDLE_VALUE : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  std::string command = std::string("\"") + argv[2] + "\"";
  if (!CreateProcessA(argv[2], command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 3;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
