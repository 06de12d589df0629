// Second-screen page.
"use strict";
