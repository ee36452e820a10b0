#pragma once

// The operating-system facilities the launcher uses, as plain functions, one header per facility;
// each facility's per-OS files implement it and CMake compiles one set. Every failure is one text
// in the shape "<system message> (os error N)", with the code N kept beside it.
#include "platform/disk.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/links.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/protection.h"
#include "platform/random.h"
#include "platform/sockets.h"
