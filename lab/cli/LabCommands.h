#pragma once
// Entry points of the lab's sub-commands; each takes its own argv (argv[0] is the command name).

int RunPkiCommand(int argc, char** argv);
int RunRelayCommand(int argc, char** argv);
int RunStunCommand(int argc, char** argv);
