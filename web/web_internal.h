#pragma once
// Shared by the files of the web server; not part of its public surface.
#include "web/tcp_server.h"

// The TCP server service in use (PosixTcpServer unless WebUsePlatform swapped it).
TcpServerService& WebService();

// The connections' request framing (http.cpp). Answers the whole requests that waited for
// the answers before them to go out; true when it answered any.
bool ServeWaitingRequests();
// What a connection had received and not answered goes with it.
void ForgetHttpConnection(int32_t client);
void ForgetHttpConnections();
