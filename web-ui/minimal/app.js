// Shows the utility's version once the session cookie lets the page read the API.
fetch('/api/version')
  .then((reply) => reply.json())
  .then((info) => {
    document.getElementById('version').textContent = `Utility ${info.utility_version}`;
  })
  .catch(() => {});
