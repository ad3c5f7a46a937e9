"""`python -m vorlek_cli`: the `vorlek` command."""
from vorlek_cli import main

if __name__ == "__main__":
    main()
