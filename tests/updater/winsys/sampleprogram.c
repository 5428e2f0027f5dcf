/* The smallest Windows program: the signature tests sign it in various ways. */
int main(void)
{
    return 0;
}
