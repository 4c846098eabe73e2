"""Board stand-in: the python3 on the board root's PATH answers this module itself."""
import sys

if __name__ == "__main__":
    name = sys.argv[-1].rsplit("/", 1)[-1] if len(sys.argv) > 1 else ""
    print(f"Writing {name} to sens ... done")
