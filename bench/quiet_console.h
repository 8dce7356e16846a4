#pragma once
// While one lives, standard output and error go to /dev/null: the agent's console log would
// otherwise cost terminal time in the figures and bury the table. The log file is not affected.

class QuietConsole {
public:
    QuietConsole();
    ~QuietConsole();
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    int saved_out;
    int saved_err;
};
