"""Board stand-in: the python3 on the board root's PATH answers this module itself."""
import sys

if __name__ == "__main__":
    if "--reverse" in sys.argv[1:]:
        print("Motor CAN ids: X=2 Y=1")
    else:
        print("Motor CAN ids: X=1 Y=2")
