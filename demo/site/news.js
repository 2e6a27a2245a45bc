// Shows today's date under the first heading, for readers who have scripts on.
document.addEventListener("DOMContentLoaded", function () {
  var h1 = document.getElementsByTagName("h1")[0];
  if (!h1) { return; }
  var p = document.createElement("p");
  p.appendChild(document.createTextNode("Today is " + new Date().toDateString() + "."));
  h1.parentNode.insertBefore(p, h1.nextSibling);
});
