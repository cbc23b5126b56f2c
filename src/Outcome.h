#ifndef WORDGEN_OUTCOME_H_
#define WORDGEN_OUTCOME_H_

// What an attempt to replace the target with the content does next, as
// each of its steps returns it (Linux): what finds the target, before
// anything is written, and each way of writing it.
enum class Outcome {
  kWritten,         // the target has the content: the run is done
  kStartOver,       // what was found changed under the run
  kInPlaceInstead,  // no new file can take the place: the old file is
                    // written in place
  kThePlainWrite,   // the plain write decides, with none of the run's own
                    // open
};

#endif  // WORDGEN_OUTCOME_H_
