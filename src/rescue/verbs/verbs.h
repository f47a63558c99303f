// The verbs of ulvar-rescue. Each takes the arguments after the verb name
// (argv[0] is the verb) and returns the exit status; each prints its own
// report to stdout and its messages, prefixed "ulvar-rescue: ", to stderr.
#pragma once

int rescue_protect(int argc, char** argv);
int rescue_verify(int argc, char** argv);
int rescue_repair(int argc, char** argv);
int rescue_salvage(int argc, char** argv);
