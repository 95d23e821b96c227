// Standard output that did not reach its destination (a full disk, a
// file-size limit, a closed descriptor, a pipe without reader) ends every
// program with a failure, never as success with the output lost.
#pragma once

namespace tessaro::support::stdout_check {

// At the start of main. A standard descriptor (0, 1, 2) found closed gets
// /dev/null, opened for reading only, in its place: no file the program
// opens then takes its number (and the program's printing with it), and a
// write to it still fails as one to a closed descriptor. Also puts the
// capture of the standard streams in place, which keeps the reason of a
// failed write to standard output.
void begin();

// 0 when everything written to standard output reached it, its final flush
// and close included; else the errno value of the first failure.
int flush_error();

// At the end of main: the status the program ends with. When standard
// output lost something, one line on standard error ("<program>: cannot
// write standard output: <reason>") and `failed` in place of a status 0;
// a failure status stays as it is.
int end(const char* program, int status, int failed = 1);

}  // namespace tessaro::support::stdout_check
