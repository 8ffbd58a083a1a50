// skinprobe job: one skin handed to the asynchronous skin workers and joined
// as a submission does, over files.
#pragma once

// argv as main has it ("job" at 1). 0 when the job ran or was refused, 1
// when OUTPUT could not be written, 2 on a usage error.
int job_probe(int argc, char** argv);
