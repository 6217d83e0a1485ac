// Sockets for finding a free local TCP port.
#ifndef DRENNIK_LIB_FREE_PORT_H
#define DRENNIK_LIB_FREE_PORT_H

// Creates a close-on-exec stream socket of `family` into fd. Returns 0, or
// -153 (socket() failed) after reporting the system error on stderr.
int orvik_socket(int& fd, int family);

// Finds a TCP port that is free at the moment of the call, on 0.0.0.0 with
// is_remote, else on the loopback address. The port is not reserved: the
// socket is closed before returning. Returns 0, -153 or -180 (bind() failed).
int orvik_get_port(bool is_remote, int& port);

#endif  // DRENNIK_LIB_FREE_PORT_H
