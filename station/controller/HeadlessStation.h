#pragma once
// The counting station without a display (Talvik2 --no-window): the same
// controller as the window's, polling from the start, its texts and errors
// written to the log. SIGTERM and SIGINT stop it cleanly (poll thread
// stopped, one last upload, disconnect); SIGHUP reloads the settings.
namespace talvik {

int RunHeadlessStation(int argc, char** argv);

}  // namespace talvik
