// SPDX-License-Identifier: AGPL-3.0-or-later
// LibreOffice's user profile for one run. A brand-new profile costs LibreOffice a second start
// of itself, and every start on a profile no version has yet called its own runs drawing
// checks worth most of a short conversion; so once per program run a profile is prepared
// for each LibreOffice found, marked as last used by that version, and each run gets a copy
// of its own in its own owner-only folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vm::intake {

// "-env:UserInstallation=<file URI of profile>", the argument that gives LibreOffice a profile.
std::string profile_argument(const std::filesystem::path& profile);

// Fills `profile`, a folder not there yet inside an owner-only folder of the caller's, with a
// profile for one run of `soffice`: a copy of the one prepared for it in this program run
// (prepared by the first caller, with `timeout` seconds and `stop`; later callers wait for it),
// else a profile holding only the version mark, else nothing. Throws ProgramStopped once
// `stop` answers true while the prepared profile is made or waited for, and the file errors.
void lay_out_profile(const std::filesystem::path& soffice, const std::filesystem::path& profile, int timeout,
                     const std::function<bool()>& stop);

// The folder of the profile prepared for `soffice` in this run, when one was made.
std::optional<std::filesystem::path> prepared_profile(const std::filesystem::path& soffice);

// The version ("7.4") of the LibreOffice whose program `soffice` is, from its installation's
// configuration; empty when it can't be read. Does not throw.
std::string libreoffice_version(const std::filesystem::path& soffice);

}  // namespace vm::intake
