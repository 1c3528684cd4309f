#pragma once
// Shared by the files of the web server; not part of its public surface.
#include "web/tcp_server.h"

// The TCP server service in use (PosixTcpServer unless WebUsePlatform swapped it).
TcpServerService& WebService();
