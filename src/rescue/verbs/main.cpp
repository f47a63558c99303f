/*
 * Passes the command line to rescue_main, whose result becomes the exit status.
 */
#include "rescue/verbs/rescue_main.h"

int main(int argc, char** argv)
{
    return rescue_main(argc, argv);
}
