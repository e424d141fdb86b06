// Shows the launcher's "update-status" events: a status line, a progress bar and the
// version of a release found. The page has no controls and sends nothing back.
const { listen } = window.__SHELL__.event;

const statusText = document.getElementById("status-text");
const progressBar = document.getElementById("progress-bar");
const versionText = document.getElementById("version-text");

// A null progress leaves the bar where it is.
function updateStatus(message, progress = null) {
  statusText.textContent = message;
  if (progress !== null) {
    progressBar.style.width = `${progress}%`;
  }
}

listen("update-status", (event) => {
  console.log("Update status:", event.payload);
  const { status, message, progress, version } = event.payload;

  switch (status) {
    case "checking":
      updateStatus("Checking for updates...", 0);
      break;
    case "available":
      updateStatus("Update found! Downloading...", 0);
      // Kept until the next release found, whatever comes in between.
      versionText.textContent = `New version: ${version}`;
      break;
    case "downloading":
      updateStatus(`Downloading update... ${progress}%`, progress);
      break;
    case "installing":
      updateStatus("Installing update...", 100);
      break;
    case "uptodate":
      updateStatus("You are up to date!", 100);
      break;
    case "error":
      updateStatus(`Error: ${message}`, 0);
      // Stays red for the life of the page, through later checks too.
      progressBar.style.backgroundColor = "#ef4444";
      break;
  }
});
