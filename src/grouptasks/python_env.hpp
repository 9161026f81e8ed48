#pragma once
// The server's own Python environment for the group tasks: a venv (FOLDER_GROUPTASKS_VENV, made
// with `GROUPTASKS_PYTHON -m venv` when it is missing or has no working pip) whose python3 runs
// the steps and whose pip installs the requirements (made without system site packages, so
// what apt installed is not seen and the requirements files say all). It is made on a thread of its own, so the
// start is not held up; steps and installs that come before it is ready wait for it. When it
// cannot be made, an error line says why and python3 and pip3 of the search path are used.
#include <expected>
#include <string>
#include <vector>

namespace grouptasks::python_env {

// Starts preparing the environment once (later calls do nothing).
void StartPreparing();

// The interpreter of the steps: <venv>bin/python3, or "python3" when there is no environment.
// Waits for the preparation (starting it if nobody has).
std::string StepPython();

// The program and arguments that install a requirements file: <venv>bin/python3 -m pip install
// -r <file>, or pip3 install -r <file> without an environment. Waits like StepPython. The venv
// gets pip on the first call (ensurepip); the error says why that failed. Installs call it one
// at a time.
struct Command {
  std::string program;
  std::vector<std::string> args;
};
std::expected<Command, std::string> PipInstall(const std::string& requirementsPath);

// The environment's folder as an absolute path ending in "/" (from the setting).
std::string VenvFolder();

}  // namespace grouptasks::python_env
