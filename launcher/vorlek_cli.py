"""The `vorlek` command."""
import vorlek


def run():
    vorlek.main()
