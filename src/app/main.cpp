// kavex-gw: start-up of the gateway program.
int main()
{
    return 0;
}
