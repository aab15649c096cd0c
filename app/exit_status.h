// SPDX-License-Identifier: MIT
// Every exit status of scsi2tap.  The system sees only the low 8 bits, so
// the negative values arrive as 255, 254, 253, 252, 251, 250, 249 and 248 (`seen`); 1 and 0 each
// stand for two causes, as users' scripts have always known them.
#pragma once

namespace exit_status {

constexpr int kDone = 0;            // the copy ran to its finish, whatever stopped the reading
constexpr int kQuit = 0;            // the operator answered 0 at the drive prompt
constexpr int kUsage = -1;          // command line refused
constexpr int kNoManager = 1;       // no SCSI manager present
constexpr int kNoMemory = 1;        // the block buffer could not be allocated
constexpr int kNoDrive = 2;         // no tape drive found
constexpr int kImageCreate = -2;    // the image file could not be created
constexpr int kWriteFailed = -3;    // a write to the image or the log failed
constexpr int kLogCreate = -8;      // the logging file could not be created
constexpr int kSourceImage = -4;    // the image or log would overwrite a tape the emulated bus reads
constexpr int kImageBusy = -5;      // another copy is writing the same image
constexpr int kResumeRefused = -6;  // --resume: the files are no interrupted copy of the tape in the drive
constexpr int kVerifyDiffers = -7;  // --verify: the tape read again differs from the image
constexpr int kNoDriveChosen = 3;   // input ended at the drive prompt: no drive was chosen
constexpr int kNoSuchDrive = 4;     // --drive named a number the drive list does not have
constexpr int kIncomplete = 5;      // --strict: the copy finished, but the image is not a complete, faithful copy
constexpr int kRecordFailed = 6;    // image and log are written, but NAME.sha256 or NAME.json could not be
constexpr int kShelfIncomplete = 7; // --changer: not every tape of the run was copied completely
constexpr int kChangerUnusable = 8; // --changer: no changer to use, or it cannot be used safely; nothing moved
constexpr int kBlockMode = 9;       // --fixed, --block-size, --variable: the drive's block mode cannot be set or used; nothing written

// Stopped by signal `sig` (the finish ran).
constexpr int on_signal(int sig) { return 128 + sig; }
// The value a parent process receives.
constexpr int seen(int status) { return status & 0xFF; }

}  // namespace exit_status
