// jobrun's entry point.
#include "jobrun.h"

int main(int argc, char **argv) { return jobRunMain(argc, argv); }
