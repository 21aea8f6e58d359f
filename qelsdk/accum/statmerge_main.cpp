// statmerge: accumulates feature-statistics update files into one file.
#include "statmerge.h"

int main(int argc, char **argv) { return statmerge_main(argc, argv); }
