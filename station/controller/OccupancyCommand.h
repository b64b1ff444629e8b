#pragma once
// Talvik2 --set-occupancy N: the administrator's figure of the people in the
// building, for a station without a window (as "Число людей в здании..."
// sets it in the window's). It stores the figure with the moment it was
// given and sends SIGHUP to this user's running station, which takes it at
// its next refresh, logs it as the window's figure is logged, and counts on
// from it until the next reset. A station that is not running takes it when
// it starts, the same day.
namespace talvik {

// The command's exit code: 0 done, 1 the figure could not be stored or the
// station not told, 2 a wrong figure.
int RunOccupancyCommand(int argc, char** argv, const char* figure);

}  // namespace talvik
