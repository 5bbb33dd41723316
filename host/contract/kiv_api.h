#pragma once

// Everything the host framework declares is exported from the host library.
// Plug-ins are built with hidden visibility; this keeps the host's classes,
// their vtables and type information resolved from the host process.
#define KIV_HOST_API __attribute__((visibility("default")))
