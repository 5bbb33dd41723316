#pragma once

// The time limit of one whole HttpTool transfer, in seconds (libcurl's
// CURLOPT_TIMEOUT), unless set otherwise. Kept apart from http_tool.h so that
// code which only needs the number does not pull in the client's headers,
// which add to the plug-in's size wherever they are included.
constexpr long kHttpToolDefaultTimeoutS = 2000;
