import { render } from "preact";
import { LauncherApp } from "./LauncherApp";
import "./style.css";

const root = document.getElementById("root");
if (root) render(<LauncherApp />, root);
