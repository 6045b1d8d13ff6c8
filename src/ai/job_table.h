// SPDX-License-Identifier: AGPL-3.0-or-later
// The AI jobs' tables (asking, pulling out data, translating): a job is looked up by its id
// under the table's lock and then read under its own, so a status call never waits on a job.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"

namespace vm::ai {

// The job of the id; UserError(gone) once it has been forgotten.
template <class Job>
std::shared_ptr<Job> job_of(std::mutex& lock, const std::map<std::string, std::shared_ptr<Job>>& jobs,
                            const std::string& id, const char* gone) {
  std::lock_guard hold(lock);
  auto it = jobs.find(id);
  if (it == jobs.end()) throw UserError(gone);
  return it->second;
}

// Asks the job of the id to stop; an id no longer known is fine: the job has ended.
template <class Job>
void cancel_job(std::mutex& lock, const std::map<std::string, std::shared_ptr<Job>>& jobs, const std::string& id) {
  std::lock_guard hold(lock);
  if (auto it = jobs.find(id); it != jobs.end()) it->second->cancel = true;
}

}  // namespace vm::ai
