// What the codec workers need of the frame pacing above them: whether a story
// movie plays or the user interface is busy, which decides whether decoded
// pictures go to the movie-frame recorder.
#pragma once

namespace nx::movie {

// Set once by the program's wiring; until then no picture is recorded.
using MovieBusyTest = int (*)();
void set_movie_busy_test(MovieBusyTest test);

} // namespace nx::movie
