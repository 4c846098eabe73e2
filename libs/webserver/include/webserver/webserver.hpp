// Everything a user of the framework needs.
#pragma once

#include "webserver/config.hpp"
#include "webserver/files.hpp"
#include "webserver/form.hpp"
#include "webserver/host.hpp"
#include "webserver/http.hpp"
#include "webserver/route.hpp"
#include "webserver/server.hpp"
#include "webserver/websocket.hpp"
