#pragma once
// Test stand-ins of the receiver library, usable from any test binary (link zedf9p_testkit).
// Filled in below as they are written.
namespace zedf9p::testkit {}
