#pragma once
// Shared helpers for the test suites, one header a concern.
#include "child_process.hpp"
#include "files.hpp"
#include "nginx_site.hpp"
#include "test_installation.hpp"
#include "test_release.hpp"
#include "test_server.hpp"
#include "zip_writer.hpp"
