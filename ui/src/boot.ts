// The page's boot script: index.html runs it as a small classic script before its body.
import { bootPage } from "./shell/boot";

bootPage();
