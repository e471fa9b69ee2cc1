#include "Audio/SpeakingReader.h"
#include "Views/Shell/KORVELApplicationDelegate.h"

int main(int argc, char** argv) { return korvel::KORVELApplicationDelegate::main(argc, argv, korvel::makeSpeakingReader); }
