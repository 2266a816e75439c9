// Entry point of the updater.
int main() { return 0; }
