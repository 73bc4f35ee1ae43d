/*
 * Hands the arguments and environment to processEntry, whose result becomes the exit status.
 */
#include "app/process_entry.hpp"

int main(int argc, char** argv, char** envp) { return troupe::app::processEntry(argc, argv, envp); }
