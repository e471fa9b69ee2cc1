/*
 * Passes `run` the arguments as owned strings, program name first; exits with 0 if it returns.
 */
#include <string>
#include <vector>

#include "KORVELRuntimeService/RuntimeServiceMain.h"

int main(int argc, char** argv) {
    korvel::runtime::RuntimeServiceMain::run(std::vector<std::string>(argv, argv + argc));
}
