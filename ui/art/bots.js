// The robot table of the stage, written by tools/art/make.py with the robot pictures.
var QX_BOT_K = 1.5;
var QX_BOTS = {
  "null": { "x": -146, "y": 110, "w": 610, "h": 885, "head": [129, 14, 169, 214], "cols": 6, "looks": 17 },
  "prism": { "x": -344.67, "y": 88.67, "w": 880, "h": 917, "head": [534, 14, 273, 261], "cols": 6, "looks": 17 },
  "relay": { "x": -345.33, "y": 97.33, "w": 955, "h": 904, "head": [523, 12, 289, 294], "cols": 6, "looks": 17 },
  "ninja": { "x": -166, "y": 99.33, "w": 518, "h": 901, "head": [67, 13, 345, 199], "cols": 6, "looks": 17 },
  "apex": { "x": -375.33, "y": 91.33, "w": 951, "h": 913, "head": [530, 13, 180, 189], "cols": 6, "looks": 17 },
  "winter": { "x": -375.33, "y": 91.33, "w": 951, "h": 913, "head": [530, 13, 180, 189], "cols": 6, "looks": 17 },
  "signal": { "x": -146, "y": 110, "w": 610, "h": 885, "head": [129, 14, 169, 214], "cols": 6, "looks": 17 }
};
