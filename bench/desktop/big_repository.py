"""The repository of the changes screen's figures (run.py, changes.py)."""
import os
import subprocess


def big_repository(home):
    """~/big: 100,000 tracked files in 100 folders, 20,000 of them edited since the commit, and
    a-long.txt with 12,000 of its lines changed."""
    repo = os.path.join(home, "big")
    git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "-C", repo]
    os.makedirs(repo)
    subprocess.run(git + ["init", "-q"], check=True)
    for d in range(100):
        folder = os.path.join(repo, "src", f"d{d:03}")
        os.makedirs(folder)
        for f in range(1000):
            with open(os.path.join(folder, f"f{f:04}.txt"), "w") as out:
                out.write(f"file {d} {f}\n")
    with open(os.path.join(repo, "a-long.txt"), "w") as out:
        out.writelines(f"line {i}\n" for i in range(12000))
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "big"], check=True)
    for n in range(20000):
        d, f = divmod(n * 5, 1000)
        with open(os.path.join(repo, "src", f"d{d:03}", f"f{f:04}.txt"), "a") as out:
            out.write("edited\n")
    with open(os.path.join(repo, "a-long.txt"), "w") as out:
        out.writelines(f"line {i} edited\n" for i in range(12000))
