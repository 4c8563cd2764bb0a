#pragma once

#include "sharing-service/result.h"

#include <cstdint>

// The service's kill-on-close job for the tunnel cores: every core started by the service ends with the service
// process, however it ends. Windows: a job object with the kill-on-close limit. Linux: each core runs under a reaper
// that ends the core's whole tree when the service process has ended (however it ended) or when the job is closed.
namespace vesk::sharing {

// Creates the job; once, before any core starts.
Status initJob();
// Puts a started core into the job; "worker job unavailable" without a job.
Status watchProcess(std::uint32_t processId);
// Closes the job, which ends every core still in it.
void closeJob();

} // namespace vesk::sharing
